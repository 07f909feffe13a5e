// Drops every row with this id from the arrays of a cached list result,
// whatever its shape (pages of rows, a plain array), keeping everything
// else as it was.
export function withoutRow<T>(data: T, id: string, depth = 0): T {
  if (depth > 4 || data === null || typeof data !== "object") return data;
  if (Array.isArray(data)) {
    const kept = data.filter((item) => !(item && typeof item === "object" && (item as { id?: unknown }).id === id));
    const mapped = kept.map((item) => withoutRow(item, id, depth + 1));
    const same = kept.length === data.length && mapped.every((v, i) => v === data[i]);
    return (same ? data : mapped) as T;
  }
  let changed = false;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(data)) {
    const next = withoutRow(v, id, depth + 1);
    if (next !== v) changed = true;
    out[k] = next;
  }
  return (changed ? out : data) as T;
}
