// The masked provider key with its lock and show buttons. A locked key cannot be edited; clicking it
// makes the lock shake for a moment.
import { Eye, EyeOff, Lock, Unlock } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { cn } from '@/lib/utils';

export interface ApiKeyFieldProps {
  value: string;
  locked: boolean;
  onChange: (value: string) => void;
  onLockedChange: (locked: boolean) => void;
}

export function ApiKeyField({ value, locked, onChange, onLockedChange }: ApiKeyFieldProps) {
  const [shown, setShown] = useState(false);
  const [shaking, setShaking] = useState(false);
  useEffect(() => {
    if (!shaking) return;
    const timer = setTimeout(() => setShaking(false), 500);
    return () => clearTimeout(timer);
  }, [shaking]);
  return (
    <div className="space-y-1">
      <label htmlFor="summary-api-key" className="text-sm font-medium">
        API Key
      </label>
      <div className="flex gap-1">
        <div className="relative flex-1" onClick={() => locked && setShaking(true)}>
          <Input
            id="summary-api-key"
            type={shown ? 'text' : 'password'}
            placeholder="Enter your API key"
            value={value}
            readOnly={locked}
            aria-readonly={locked}
            className={cn(locked && 'cursor-not-allowed bg-muted')}
            onChange={(e) => {
              onChange(e.target.value);
              if (e.target.value === '') onLockedChange(false);
            }}
          />
        </div>
        {value.trim() !== '' && (
          <Button
            type="button"
            variant="ghost"
            size="icon"
            title={locked ? 'Unlock to edit' : 'Lock to prevent editing'}
            aria-label={locked ? 'Unlock to edit' : 'Lock to prevent editing'}
            data-shaking={shaking || undefined}
            className={cn(shaking && 'animate-pulse text-destructive')}
            onClick={() => onLockedChange(!locked)}
          >
            {locked ? <Lock className="size-4" aria-hidden="true" /> : <Unlock className="size-4" aria-hidden="true" />}
          </Button>
        )}
        <Button
          type="button"
          variant="ghost"
          size="icon"
          aria-label={shown ? 'Hide API key' : 'Show API key'}
          onClick={() => setShown((s) => !s)}
        >
          {shown ? <EyeOff className="size-4" aria-hidden="true" /> : <Eye className="size-4" aria-hidden="true" />}
        </Button>
      </div>
    </div>
  );
}
