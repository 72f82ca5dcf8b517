// The fields of a custom OpenAI-compatible endpoint, its advanced options and the connection test.
import { ChevronDown, ChevronRight, Loader2 } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { toast } from 'sonner';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { summaryModelService } from '@/services/summaryModelService';

export interface CustomFields {
  endpoint: string;
  model: string;
  apiKey: string;
  maxTokens: string;
  temperature: string;
  topP: string;
}

export const EMPTY_CUSTOM_FIELDS: CustomFields = {
  endpoint: '',
  model: '',
  apiKey: '',
  maxTokens: '',
  temperature: '',
  topP: '',
};

const asText = (value: unknown): string =>
  typeof value === 'number' && Number.isFinite(value) ? String(value) : typeof value === 'string' ? value : '';

// The stored record as field texts: numbers as their text, absent values empty.
export function customFieldsFrom(record: {
  endpoint?: unknown;
  model?: unknown;
  apiKey?: unknown;
  maxTokens?: unknown;
  temperature?: unknown;
  topP?: unknown;
}): CustomFields {
  return {
    endpoint: asText(record.endpoint),
    model: asText(record.model),
    apiKey: asText(record.apiKey),
    maxTokens: asText(record.maxTokens),
    temperature: asText(record.temperature),
    topP: asText(record.topP),
  };
}

const parseOrNull = (text: string, parse: (t: string) => number): number | null => {
  if (text.trim() === '') return null;
  const value = parse(text.trim());
  return Number.isNaN(value) ? null : value;
};

// The fields as the core's record: trimmed texts, a blank key as null, numbers parsed or null.
export function customSettingsOf(fields: CustomFields) {
  return {
    endpoint: fields.endpoint.trim(),
    apiKey: fields.apiKey.trim() || null,
    model: fields.model.trim(),
    maxTokens: parseOrNull(fields.maxTokens, (t) => parseInt(t, 10)),
    temperature: parseOrNull(fields.temperature, parseFloat),
    topP: parseOrNull(fields.topP, parseFloat),
  };
}

// The advanced options: the token limit, and the two sampling settings with their ranges.
const NUMBER_FIELDS: readonly {
  key: 'maxTokens' | 'temperature' | 'topP';
  id: string;
  label: string;
  placeholder: string;
  range?: number;
}[] = [
  { key: 'maxTokens', id: 'custom-max-tokens', label: 'Max Tokens', placeholder: 'e.g., 4096' },
  { key: 'temperature', id: 'custom-temperature', label: 'Temperature (0.0-2.0)', placeholder: 'e.g., 0.7', range: 2 },
  { key: 'topP', id: 'custom-top-p', label: 'Top P (0.0-1.0)', placeholder: 'e.g., 0.9', range: 1 },
];

function Field({ id, label, help, children }: { id: string; label: string; help?: string; children: ReactNode }) {
  return (
    <div className="space-y-1">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      {children}
      {help && <p className="text-xs text-muted-foreground">{help}</p>}
    </div>
  );
}

export function CustomOpenAIFields({
  fields,
  onChange,
}: {
  fields: CustomFields;
  onChange: (next: CustomFields) => void;
}) {
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [testing, setTesting] = useState(false);
  const set = (key: keyof CustomFields) => (e: React.ChangeEvent<HTMLInputElement>) =>
    onChange({ ...fields, [key]: e.target.value });
  const incomplete = fields.endpoint.trim() === '' || fields.model.trim() === '';

  const test = async () => {
    if (incomplete) {
      toast.error('Please enter endpoint URL and model name first');
      return;
    }
    setTesting(true);
    try {
      const result = await summaryModelService.testCustomOpenAIConnection(
        fields.endpoint.trim(),
        fields.apiKey.trim() || null,
        fields.model.trim(),
      );
      toast.success(result?.message || 'Connection successful!');
    } catch (error) {
      toast.error(String(error));
    } finally {
      setTesting(false);
    }
  };

  return (
    <div className="space-y-3" data-testid="custom-openai-fields">
      <Field id="custom-endpoint" label="Endpoint URL *" help="Base URL of the OpenAI-compatible API">
        <Input
          id="custom-endpoint"
          placeholder="http://localhost:8000/v1"
          value={fields.endpoint}
          onChange={set('endpoint')}
        />
      </Field>
      <Field id="custom-model" label="Model Name *" help="Model identifier to use for requests">
        <Input id="custom-model" placeholder="gpt-4, llama-3-70b, etc." value={fields.model} onChange={set('model')} />
      </Field>
      <Field id="custom-api-key" label="API Key (optional)">
        <Input
          id="custom-api-key"
          type="password"
          placeholder="Leave empty if not required"
          value={fields.apiKey}
          onChange={set('apiKey')}
        />
      </Field>
      <Button
        type="button"
        variant="ghost"
        size="sm"
        aria-expanded={advancedOpen}
        onClick={() => setAdvancedOpen((o) => !o)}
      >
        {advancedOpen ? <ChevronDown className="size-4" aria-hidden="true" /> : <ChevronRight className="size-4" aria-hidden="true" />}
        Advanced Options
      </Button>
      {advancedOpen && (
        <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
          {NUMBER_FIELDS.map(({ key, id, label, placeholder, range }) => (
            <Field key={id} id={id} label={label}>
              <Input
                id={id}
                type="number"
                placeholder={placeholder}
                value={fields[key]}
                onChange={set(key)}
                {...(range ? { step: 0.1, min: 0, max: range } : {})}
              />
            </Field>
          ))}
        </div>
      )}
      <Button type="button" variant="outline" disabled={testing || incomplete} onClick={() => void test()}>
        {testing && <Loader2 className="size-4 animate-spin" aria-hidden="true" />}
        {testing ? 'Testing Connection...' : 'Test Connection'}
      </Button>
    </div>
  );
}
