/**
 * The text itself when it fits in `max` characters; otherwise its head, "…" and
 * its tail, the tail taking six tenths of the room.
 */
export function shortenPath(text: string, max: number): string {
  if (text.length <= max) return text;
  const tail = Math.ceil((max - 1) * 0.6);
  const head = max - 1 - tail;
  return `${text.slice(0, head)}…${text.slice(text.length - tail)}`;
}
