// The header's quick control for live translation: on, original voices or off, and for each
// direction the target language and whether the translation is spoken.
import { Languages } from 'lucide-react';
import { useCallback, useMemo, useRef, useState } from 'react';
import { TranslationNeeds } from '@/components/translation/TranslationNeeds';
import { useEscapeToClose } from '@/hooks/useEscapeToClose';
import { useTranslation } from '@/contexts/TranslationContext';
import {
  inboundTargetLang,
  LANGUAGE_NAMES,
  outboundTargetLang,
  turnTranslationOff,
  voicesForLanguage,
  type TranslationSettings,
} from '@/lib/translation';
import { labelWithText } from '@/lib/accessibleName';

export function translationStateLabel(s: Pick<TranslationSettings, 'enabled' | 'original_audio_when_disabled'>): string {
  if (s.enabled) return 'On';
  return s.original_audio_when_disabled ? 'Original voices' : 'Off';
}

interface BlockProps {
  title: string;
  lang: string;
  spoken: boolean;
  saving: boolean;
  onLang: (code: string) => void;
  onSpoken: (flag: boolean) => void;
}

function DirectionBlock({ title, lang, spoken, saving, onLang, onSpoken }: BlockProps) {
  const hasVoice = voicesForLanguage(lang).length > 0;
  const codes = Object.keys(LANGUAGE_NAMES);
  return (
    <fieldset className="flex flex-col gap-1 rounded-md border p-2">
      <legend className="px-1 text-xs font-semibold">{title}</legend>
      <select
        aria-label={`${title}: language`}
        value={lang}
        disabled={saving}
        onChange={(e) => onLang(e.target.value)}
        className="rounded-md border bg-background px-2 py-1 text-sm"
      >
        {!codes.includes(lang) && <option value={lang}>{lang.toUpperCase()}</option>}
        {codes.map((code) => (
          <option key={code} value={code}>
            {LANGUAGE_NAMES[code]}
          </option>
        ))}
      </select>
      <label className="flex items-center gap-2 text-sm">
        <input
          type="checkbox"
          aria-label={`${title}: spoken audio`}
          checked={spoken && hasVoice}
          disabled={saving || !hasVoice}
          onChange={(e) => onSpoken(e.target.checked)}
        />
        Spoken audio / Voix traduite
      </label>
      {!hasVoice && (
        <p className="text-xs text-muted-foreground">
          Subtitles only: no voice is available in this language. / Sous-titres seuls : aucune voix disponible.
        </p>
      )}
    </fieldset>
  );
}

export function TranslationQuickControls({ isRecording }: { isRecording: boolean }) {
  const { settings, updateSettings } = useTranslation();
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const savingRef = useRef(false);

  const closePopup = useCallback(() => setOpen(false), []);
  const openerRef = useRef<HTMLButtonElement>(null);
  const popupRef = useRef<HTMLElement>(null);
  const focusBack = useMemo(() => ({ opener: openerRef, popup: popupRef }), []);
  useEscapeToClose(open, closePopup, focusBack);

  const run = async (body: () => Promise<string | null | void>) => {
    if (savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setFailure(null);
    setNote(null);
    try {
      setNote((await body()) ?? null);
    } catch (e) {
      setFailure(e instanceof Error ? e.message : String(e));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const save = (change: Partial<TranslationSettings>) => run(() => updateSettings(change));
  // A language without a voice saves its direction's spoken flag off; going back to a language with a
  // voice turns it on again, as the user had it.
  const spokenBeforeVoiceless = useRef({ spoken_enabled: false, inbound_spoken_enabled: false });
  const chooseLanguage = (
    key: 'outbound_target_lang' | 'inbound_target_lang',
    flag: 'spoken_enabled' | 'inbound_spoken_enabled',
    code: string,
  ) => {
    const remembered = spokenBeforeVoiceless.current;
    if (voicesForLanguage(code).length === 0) {
      if (settings[flag]) remembered[flag] = true;
      return save({ [key]: code });
    }
    const restore = remembered[flag];
    remembered[flag] = false;
    return save(restore ? { [key]: code, [flag]: true } : { [key]: code });
  };
  const chooseSpoken = (flag: 'spoken_enabled' | 'inbound_spoken_enabled', on: boolean) => {
    spokenBeforeVoiceless.current[flag] = false;
    return save({ [flag]: on });
  };
  const toggle = () =>
    settings.enabled
      ? run(() => turnTranslationOff(updateSettings))
      : save({ enabled: true, original_audio_when_disabled: false });

  const originalVoices = !settings.enabled && settings.original_audio_when_disabled;

  return (
    <div className="relative">
      <button
        ref={openerRef}
        type="button"
        aria-label={labelWithText('Meeting translation controls / Traduction de la réunion', `Translations ${translationStateLabel(settings)}`)}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-2 rounded-md border px-3 py-1.5 text-sm"
      >
        <Languages className="size-4" aria-hidden="true" />
        Translations {translationStateLabel(settings)}
      </button>
      {open && (
        <section
          ref={popupRef}
          role="region"
          aria-label="Live translation settings"
          aria-busy={saving}
          className="absolute right-0 z-40 mt-2 flex w-[min(20rem,calc(100vw-6rem))] flex-col gap-3 rounded-lg border bg-popover p-3 shadow-lg"
        >
          <div className="flex items-center justify-between gap-2">
            <span className="font-semibold">Translations / Traductions</span>
            <button
              type="button"
              role="switch"
              aria-checked={settings.enabled}
              aria-label="Translations enabled"
              disabled={saving}
              onClick={() => void toggle()}
              className="rounded-md border px-2 py-1 text-xs"
            >
              {settings.enabled ? 'Use original voices' : 'Resume translations'}
            </button>
          </div>
          <p className="text-xs text-muted-foreground">
            {isRecording
              ? 'Recording continues while you change these settings. / L’enregistrement continue.'
              : 'You can change these settings during a recording. / Modifiables pendant l’enregistrement.'}
          </p>
          <DirectionBlock
            title="They hear / Ils entendent"
            lang={outboundTargetLang(settings)}
            spoken={settings.spoken_enabled}
            saving={saving}
            onLang={(code) => void chooseLanguage('outbound_target_lang', 'spoken_enabled', code)}
            onSpoken={(on) => void chooseSpoken('spoken_enabled', on)}
          />
          <DirectionBlock
            title="I hear / J’entends"
            lang={inboundTargetLang(settings)}
            spoken={settings.inbound_spoken_enabled}
            saving={saving}
            onLang={(code) => void chooseLanguage('inbound_target_lang', 'inbound_spoken_enabled', code)}
            onSpoken={(on) => void chooseSpoken('inbound_spoken_enabled', on)}
          />
          <TranslationNeeds settings={settings} />
          {originalVoices && (
            <p className="text-xs">
              Original voices / Voix originales. Recording continues; your meeting devices stay the same. Keep headphones on to
              avoid feedback. / Gardez votre casque pour éviter l’écho.
            </p>
          )}
          {saving && <p className="text-xs text-muted-foreground">Saving… / Enregistrement…</p>}
          {note !== null && <p className="text-xs text-muted-foreground">{note}</p>}
          {failure !== null && (
            <p role="alert" className="text-xs text-destructive">
              {'Could not save translation settings. / Réglages non enregistrés. ' + failure}
            </p>
          )}
        </section>
      )}
    </div>
  );
}
