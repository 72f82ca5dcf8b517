// A polite live region that is in the page before anything is said in it: screen readers read the
// changes of a region they already know, and many read nothing of one that arrives with its text.
export function PoliteStatus({ text, label }: { text: string | null; label?: string }) {
  return (
    <div role="status" aria-live="polite" aria-atomic="true" aria-label={label} className="sr-only">
      {text ?? ''}
    </div>
  );
}
