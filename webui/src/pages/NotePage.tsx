import { Calendar, Clock, Users } from 'lucide-react';
import { useParams } from 'react-router-dom';
import { NotFoundPage } from '@/pages/NotFoundPage';
import { SAMPLE_NOTES } from '@/pages/notes';
import { usePageTitle } from '@/hooks/usePageTitle';

function BodyLine({ line }: { line: string }) {
  if (line.startsWith('# ')) return <h2 className="mt-6 text-lg font-semibold">{line.slice(2)}</h2>;
  if (line.startsWith('- ')) return <li className="ml-6 list-disc">{line.slice(2)}</li>;
  if (line.startsWith('[ ] ')) return <p className="ml-2 font-mono text-sm">{line}</p>;
  return <p className="ml-2">{line}</p>;
}

export function NotePage() {
  const { id = '' } = useParams();
  const note = SAMPLE_NOTES[id];
  usePageTitle(note ? note.title : null);
  if (!note) return <NotFoundPage />;
  return (
    <article className="h-full overflow-y-auto px-10 py-8">
      <h1 className="text-3xl font-semibold">{note.title}</h1>
      <div className="mt-3 flex flex-wrap gap-4 text-sm text-muted-foreground">
        <span className="inline-flex items-center gap-1.5">
          <Calendar className="size-4" aria-hidden="true" />
          {note.date}
        </span>
        {note.time && (
          <span className="inline-flex items-center gap-1.5">
            <Clock className="size-4" aria-hidden="true" />
            {note.time}
          </span>
        )}
        {note.attendees && (
          <span className="inline-flex items-center gap-1.5">
            <Users className="size-4" aria-hidden="true" />
            {note.attendees.join(', ')}
          </span>
        )}
      </div>
      <div className="mt-3 flex flex-wrap gap-2">
        {note.tags.map((tag) => (
          <span key={tag} className="rounded-full bg-secondary px-2.5 py-0.5 text-xs text-secondary-foreground">
            {tag}
          </span>
        ))}
      </div>
      <div className="mt-4">
        {note.body.map((line, i) => (
          <BodyLine key={i} line={line} />
        ))}
      </div>
    </article>
  );
}
