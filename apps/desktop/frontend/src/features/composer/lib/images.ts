import { Base64Text } from "@/lib/bridge";

// Pasted and dropped images go into the body as data addresses, scaled so
// the longer side is at most 1,600 pixels. JPEG stays JPEG; the rest become
// PNG.
export const maxImageSide = 1600;

export function scaledSize(width: number, height: number): { width: number; height: number } {
  const longer = Math.max(width, height);
  if (longer <= maxImageSide) return { width, height };
  const ratio = maxImageSide / longer;
  return { width: Math.max(1, Math.round(width * ratio)), height: Math.max(1, Math.round(height * ratio)) };
}

export async function imageToDataUri(file: Blob): Promise<string> {
  const bitmap = await createImageBitmap(file);
  try {
    const { width, height } = scaledSize(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("no canvas");
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(bitmap, 0, 0, width, height);
    const jpeg = file.type === "image/jpeg" || file.type === "image/jpg";
    return jpeg ? canvas.toDataURL("image/jpeg", 0.85) : canvas.toDataURL("image/png");
  } finally {
    bitmap.close();
  }
}

// Read in slices of a multiple of three bytes, so each slice's base64 ends
// without padding and the pieces join into the file's base64. Each slice is
// a short task, and the text is bytes in Blobs, never one long string: a
// large file never holds the page's thread for long.
const sliceBytes = 3 * 256 * 1024;
const alphabet = Uint8Array.from("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", (c) => c.charCodeAt(0));
const pad = "=".charCodeAt(0);

// Standard padded base64 of `bytes`, as ASCII bytes.
export function base64Bytes(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  const whole = bytes.length - (bytes.length % 3);
  let o = 0;
  for (let i = 0; i < whole; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out[o++] = alphabet[n >> 18]!;
    out[o++] = alphabet[(n >> 12) & 63]!;
    out[o++] = alphabet[(n >> 6) & 63]!;
    out[o++] = alphabet[n & 63]!;
  }
  if (whole < bytes.length) {
    const n = (bytes[whole]! << 16) | ((bytes[whole + 1] ?? 0) << 8);
    out[o++] = alphabet[n >> 18]!;
    out[o++] = alphabet[(n >> 12) & 63]!;
    out[o++] = whole + 1 < bytes.length ? alphabet[(n >> 6) & 63]! : pad;
    out[o] = pad;
  }
  return out;
}

// The whole file as base64, for AddAttachment.
export async function fileToBase64(file: Blob): Promise<Base64Text> {
  const parts: Blob[] = [];
  for (let at = 0; at < file.size; at += sliceBytes) {
    const bytes = new Uint8Array(await file.slice(at, at + sliceBytes).arrayBuffer());
    parts.push(new Blob([base64Bytes(bytes)]));
  }
  return new Base64Text(new Blob(parts));
}
