import { ArrowLeft } from 'lucide-react';
import { useNavigate } from 'react-router-dom';
import { Button } from '@/components/ui/button';

// The header of the studio pages: breadcrumb, display title, optional subtitle and the back button.
export function StudioHeader({ crumb, title, subtitle }: { crumb: string; title: string; subtitle?: string }) {
  const navigate = useNavigate();
  return (
    <header className="flex items-start justify-between gap-4 border-b px-8 py-6">
      <div>
        <p className="qv-label text-xs uppercase tracking-wide text-muted-foreground">Studio / {crumb}</p>
        <h1 className="qv-display text-3xl">{title}</h1>
        {subtitle && <p className="text-muted-foreground">{subtitle}</p>}
      </div>
      <Button variant="outline" size="sm" onClick={() => navigate(-1)}>
        <ArrowLeft className="size-4" aria-hidden="true" />
        Back
      </Button>
    </header>
  );
}
