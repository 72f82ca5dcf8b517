// A button showing the chosen model that opens a searchable list of the provider's models.
import { Check, ChevronsUpDown } from 'lucide-react';
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { cn } from '@/lib/utils';

export interface ModelPickerProps {
  model: string;
  options: string[];
  loading: boolean;
  onPick: (model: string) => void;
}

export function ModelPicker({ model, options, loading, onPick }: ModelPickerProps) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const needle = search.trim().toLowerCase();
  const shown = needle ? options.filter((o) => o.toLowerCase().includes(needle)) : options;
  return (
    <div className="relative">
      <Button
        type="button"
        variant="outline"
        role="combobox"
        aria-expanded={open}
        aria-label="Model"
        className="w-full justify-between"
        onClick={() => setOpen((o) => !o)}
      >
        <span className="truncate">{model || 'Select model...'}</span>
        <ChevronsUpDown className="size-4 opacity-50" aria-hidden="true" />
      </Button>
      {open && (
        <div className="absolute z-50 mt-1 w-full rounded-md border bg-popover p-1 shadow-md">
          <Input placeholder="Search models..." value={search} onChange={(e) => setSearch(e.target.value)} autoFocus />
          <ul role="listbox" aria-label="Models" className="mt-1 max-h-64 overflow-y-auto">
            {loading ? (
              <li className="p-2 text-sm text-muted-foreground">Loading models...</li>
            ) : shown.length === 0 ? (
              <li className="p-2 text-sm text-muted-foreground">No models found.</li>
            ) : (
              shown.map((option) => (
                <li
                  key={option}
                  role="option"
                  aria-selected={option === model}
                  className="flex cursor-pointer items-center gap-2 rounded-sm px-2 py-1.5 text-sm hover:bg-accent"
                  onClick={() => {
                    onPick(option);
                    setOpen(false);
                    setSearch('');
                  }}
                >
                  <Check className={cn('size-4', option === model ? 'opacity-100' : 'opacity-0')} aria-hidden="true" />
                  {option}
                </li>
              ))
            )}
          </ul>
        </div>
      )}
    </div>
  );
}
