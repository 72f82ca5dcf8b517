import { useState } from 'react';
import { toast } from 'sonner';
import Analytics from '@/lib/analytics';
import { languageName, WHISPER_LANGUAGES } from '@/lib/recognitionLanguages';
import { languagesForProvider } from '@/lib/transcriptionLanguages';

export interface LanguageSelectorProps {
  selectedLanguage: string;
  onLanguageChange: (code: string) => Promise<void>;
  provider: string;
}

const optionText = (code: string, name: string) =>
  code === 'auto' || code === 'auto-translate' ? name : `${name} (${code})`;

// The recognition language of future recordings.
export function LanguageSelector({ selectedLanguage, onLanguageChange, provider }: LanguageSelectorProps) {
  const [saving, setSaving] = useState(false);
  const parakeet = provider === 'parakeet';
  const options = languagesForProvider(provider, WHISPER_LANGUAGES);
  const currentName = languageName(selectedLanguage) ?? 'Auto Detect (Original Language)';

  const choose = async (code: string) => {
    setSaving(true);
    const name = languageName(code);
    try {
      await onLanguageChange(code);
      Analytics.track('language_selected', {
        language_code: code,
        language_name: name ?? code,
        is_auto_detect: String(code === 'auto'),
        is_auto_translate: String(code === 'auto-translate'),
      }).catch((error: unknown) => console.warn('Failed to report the language choice:', error));
      toast.success('Language preference saved', { description: 'Transcription language set to ' + (name ?? code) });
    } catch (error) {
      toast.error('Failed to save language preference', {
        description: error instanceof Error ? error.message : String(error),
      });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="flex flex-col gap-3 text-sm">
      <h3 className="font-semibold">Speech recognition language</h3>
      <select
        aria-label="Speech recognition language"
        value={selectedLanguage}
        disabled={saving}
        onChange={(e) => void choose(e.target.value)}
        className="rounded-md border bg-background px-2 py-1.5"
      >
        {!options.some((l) => l.code === selectedLanguage) && <option value={selectedLanguage}>{currentName}</option>}
        {options.map(({ code, name }) => (
          <option key={code} value={code}>
            {optionText(code, name)}
          </option>
        ))}
      </select>
      {parakeet && (
        <div>
          <p className="font-medium">Parakeet detects the spoken language automatically</p>
          <p className="text-muted-foreground">
            Manual language selection and Whisper&apos;s translate-to-English mode are unavailable. Choose Whisper if you need
            either option.
          </p>
        </div>
      )}
      <p>
        Current: <span>{currentName}</span>
      </p>
      {selectedLanguage === 'auto' ? (
        <div>
          <p className="font-medium">⚠️ Auto Detect may produce incorrect results</p>
          <p className="text-muted-foreground">For best accuracy, select your specific language (e.g., English, Spanish, etc.)</p>
        </div>
      ) : selectedLanguage === 'auto-translate' ? (
        <div>
          <p className="font-medium">Whisper translate-to-English mode</p>
          <p className="text-muted-foreground">
            Whisper writes detected speech as English transcript text. This is separate from live translated subtitles and from
            the AI summary language.
          </p>
        </div>
      ) : (
        <p>
          Transcription will be optimized for <strong>{currentName}</strong>
        </p>
      )}
      <div className="rounded-md border p-2">
        <p className="font-medium">What this setting changes</p>
        <p className="text-muted-foreground">
          It controls speech recognition for future recordings. Live translation is configured separately, and summary
          language is chosen in the summary generator.
        </p>
      </div>
    </div>
  );
}
