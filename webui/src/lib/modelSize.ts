// How a model's size is written on its card.

// "1.5GB" from 1549 MB, "466MB" below a thousand.
export function formatModelSize(mb: number): string {
  return mb >= 1000 ? `${(mb / 1000).toFixed(1)}GB` : `${Math.round(mb)}MB`;
}
