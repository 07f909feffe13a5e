// One rule turns any failure into the text the page shows: a bound call
// rejects with the error's text as a string, while a shell or transport
// failure may give an error object. A blank text is never shown; the caller
// names the sentence to show instead.
export function errorMessage(failure: unknown, fallback: string): string {
  if (typeof failure === "string") {
    if (failure.trim() !== "") return failure;
  } else if (failure !== null && typeof failure === "object" && "message" in failure) {
    const message = (failure as { message: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") return message;
  }
  return fallback;
}
