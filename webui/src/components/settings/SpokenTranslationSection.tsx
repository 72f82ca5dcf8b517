// Spoken and inbound translation: voices, output devices, the virtual microphone the meeting hears,
// voice matching, per-participant voices and speaker identification. Each control saves its field
// at once; failures are only logged.
import { useEffect, useMemo, useState } from 'react';
import { Button } from '@/components/ui/button';
import { useTranslation } from '@/contexts/TranslationContext';
import {
  inboundTargetLang,
  outboundTargetLang,
  VOICES,
  voicesForLanguage,
  type TranslationEntry,
  type TranslationSettings,
  type Voice,
} from '@/lib/translation';
import { appService } from '@/services/appService';
import { configService } from '@/services/configService';
import { translationService } from '@/services/translationService';
import { macOrLinux } from '@/lib/platform';
import { askTranslationNeedsAgain } from '@/components/translation/TranslationNeeds';

export const MAX_VOICE_OVERRIDES = 128;
export const BLACKHOLE_DOWNLOAD_URL = 'https://existential.audio/blackhole/';
const DEFAULT_OUTPUT = '__default__';
const AUTO_VOICE = '__auto__';
const PARTICIPANT_SOURCE = /^(mic|system:[^:]+)$/;
const selectClass = 'rounded-md border bg-background px-2 py-1.5';

export interface Participant {
  key: string;
  source: string;
  lastVoice: string | null;
}

// One entry per participant of the meeting (the latest result wins), from the live results.
export function participantsOf(translations: Map<number, TranslationEntry>): Participant[] {
  const byKey = new Map<string, Participant>();
  for (const entry of translations.values()) {
    if (!PARTICIPANT_SOURCE.test(entry.source)) continue;
    const key = `${entry.recording_session_id}:${entry.source}`;
    byKey.delete(key);
    byKey.set(key, { key, source: entry.source, lastVoice: entry.tts_voice });
  }
  return [...byKey.values()];
}

// The overrides with one participant's choice applied, keeping only the newest entries.
export function withVoiceOverride(overrides: Record<string, string>, key: string, voice: string): Record<string, string> {
  const next = { ...overrides };
  delete next[key];
  if (voice !== AUTO_VOICE) next[key] = voice;
  const entries = Object.entries(next);
  return Object.fromEntries(entries.slice(Math.max(0, entries.length - MAX_VOICE_OVERRIDES)));
}

type BlackholeStatus = 'checking' | 'installed' | 'missing';

function VoiceOptions({ voices }: { voices: Voice[] }) {
  return (
    <>
      {voices.map((v) => (
        <option key={v.value} value={v.value}>
          {v.label}
        </option>
      ))}
    </>
  );
}

function DeviceOptions({ current, devices }: { current: string; devices: string[] }) {
  return (
    <>
      {current && !devices.includes(current) && <option value={current}>{`${current} (not connected)`}</option>}
      {devices.map((d) => (
        <option key={d} value={d}>
          {d}
        </option>
      ))}
    </>
  );
}

function Switch({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange: (v: boolean) => void }) {
  return (
    <input
      type="checkbox"
      role="switch"
      aria-label={label}
      checked={checked}
      disabled={disabled}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}

function VoiceSelect({ value, voices, onChange }: { value: string; voices: Voice[]; onChange: (voice: string) => void }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="font-medium">Voice</span>
      <select aria-label="Voice" value={value} onChange={(e) => onChange(e.target.value)} className={selectClass}>
        <VoiceOptions voices={voices} />
      </select>
    </label>
  );
}

// A direction's switch, which needs a voice of the language it speaks.
function SpokenSwitchRow({ title, label, line, checked, hasVoice, onChange }: {
  title: React.ReactNode;
  label: string;
  line: string;
  checked: boolean;
  hasVoice: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <>
      <div className="flex items-center justify-between gap-4">
        <div>
          <p className="font-medium">{title}</p>
          <p className="text-xs text-muted-foreground">{line}</p>
        </div>
        <Switch label={label} checked={checked} disabled={!hasVoice} onChange={onChange} />
      </div>
      {!hasVoice && (
        <p className="text-xs text-muted-foreground">
          Subtitles only: no voice is available for this output language. / Sous-titres seuls : aucune voix disponible.
        </p>
      )}
    </>
  );
}


export function SpokenTranslationSection({ settings }: { settings: TranslationSettings }) {
  const { updateSettings, translations } = useTranslation();
  const [blackhole, setBlackhole] = useState<BlackholeStatus>('checking');
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const [brewMissing, setBrewMissing] = useState(false);
  const [devices, setDevices] = useState<string[]>([]);
  const [systemDevice, setSystemDevice] = useState<string | null>(null);
  const [installs, setInstalls] = useState(0);

  const outboundVoices = voicesForLanguage(outboundTargetLang(settings));
  const inboundVoices = voicesForLanguage(inboundTargetLang(settings));
  const spoken = settings.spoken_enabled;
  const inbound = settings.inbound_spoken_enabled;

  const save = (changes: Partial<TranslationSettings>, failure: string) =>
    updateSettings(changes).catch((e: unknown) => console.error(failure, e));

  const checkBlackhole = async (isLive: () => boolean) => {
    try {
      const installed = await translationService.checkBlackholeInstalled();
      if (isLive()) setBlackhole(installed ? 'installed' : 'missing');
    } catch (e) {
      console.error('Failed to check BlackHole status:', e);
      if (isLive()) setBlackhole('missing');
    }
  };

  useEffect(() => {
    let live = true;
    void checkBlackhole(() => live);
    return () => {
      live = false;
    };
  }, []);

  // The devices are listed again each time spoken or inbound translation is switched on, and after
  // an install attempt (which may have added the virtual device).
  useEffect(() => {
    if (!spoken && !inbound) return;
    let live = true;
    translationService.listOutputDevices().then(
      (list) => live && setDevices(Array.isArray(list) ? list : []),
      (e: unknown) => console.error('Failed to list output devices:', e),
    );
    configService.getRecordingPreferences().then(
      (prefs) => {
        const name = prefs?.preferred_system_device;
        if (live) setSystemDevice(name ? name.replace(/ \(output\)$/, '') : null);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [spoken, inbound, installs]);

  // A voice of another language is replaced by the first voice of the new one.
  const outboundMissing = spoken && outboundVoices.length > 0 && !outboundVoices.some((v) => v.value === settings.tts_voice);
  const inboundMissing = inbound && inboundVoices.length > 0 && !inboundVoices.some((v) => v.value === settings.inbound_tts_voice);
  const firstOutbound = outboundVoices[0]?.value;
  const firstInbound = inboundVoices[0]?.value;
  useEffect(() => {
    if (outboundMissing && firstOutbound) void save({ tts_voice: firstOutbound }, 'Failed to reset TTS voice for new target language:');
    // eslint-disable-next-line react-hooks/exhaustive-deps -- repairs when the voice list or the voice changes
  }, [outboundMissing, firstOutbound]);
  useEffect(() => {
    if (inboundMissing && firstInbound) void save({ inbound_tts_voice: firstInbound }, 'Failed to reset inbound TTS voice for my language:');
    // eslint-disable-next-line react-hooks/exhaustive-deps -- repairs when the voice list or the voice changes
  }, [inboundMissing, firstInbound]);

  const install = async () => {
    setInstallError(null);
    setBrewMissing(false);
    setInstalling(true);
    try {
      const result = await translationService.installBlackhole();
      if (result?.status === 'brew_missing') setBrewMissing(true);
      else if (result?.status === 'failed') setInstallError(result.output || 'Installation failed');
    } catch (e) {
      console.error('BlackHole install failed:', e);
      setInstallError(e instanceof Error ? e.message : String(e));
    } finally {
      setInstalling(false);
      setBlackhole('checking');
      setInstalls((n) => n + 1);
      askTranslationNeedsAgain();
      await checkBlackhole(() => true);
    }
  };

  const participants = useMemo(() => participantsOf(translations), [translations]);
  const overrides = settings.speaker_voice_overrides ?? {};
  const voiceName = (id: string | null) => VOICES.find((v) => v.value === id)?.label ?? null;

  return (
    <div className="flex flex-col gap-5">
      <section aria-label="Spoken translation" className="flex flex-col gap-3">
        <SpokenSwitchRow
          title={
            <>
              Spoken translation <span className="rounded bg-muted px-1.5 text-xs">beta</span>
            </>
          }
          label="Spoken translation"
          line="Speak your translated words aloud on a virtual microphone so the meeting hears them."
          checked={spoken}
          hasVoice={outboundVoices.length > 0}
          onChange={(v) => void save({ spoken_enabled: v }, 'Failed to save spoken translation setting:')}
        />
        {spoken && (
          <div className="flex flex-col gap-3">
            <div className="flex flex-wrap items-center gap-2">
              <span className="rounded-full border px-2 py-0.5 text-xs">
                {blackhole === 'checking'
                  ? 'BlackHole: checking…'
                  : blackhole === 'installed'
                    ? 'BlackHole: installed ✓'
                    : 'BlackHole: not found'}
              </span>
              {blackhole === 'missing' && (
                <Button size="sm" variant="outline" disabled={installing} onClick={() => void install()}>
                  {installing ? 'Installing…' : 'Install BlackHole'}
                </Button>
              )}
            </div>
            {brewMissing &&
              macOrLinux(
                <p className="text-xs">
                  Homebrew is not installed.{' '}
                  <button
                    type="button"
                    className="underline"
                    onClick={() =>
                      appService
                        .openExternalUrl(BLACKHOLE_DOWNLOAD_URL)
                        .catch((e: unknown) => console.error('Failed to open the BlackHole download page:', e))
                    }
                  >
                    Download BlackHole manually
                  </button>{' '}
                  and run the installer, then come back here.
                </p>,
                <p className="text-xs">
                  pactl, PulseAudio’s command-line tool, is not installed. Install it (Debian’s pulseaudio-utils
                  package), then come back here.
                </p>,
              )}
            {installError && <p className="text-xs text-destructive">{`Install failed: ${installError}`}</p>}
            <VoiceSelect
              value={settings.tts_voice}
              voices={outboundVoices}
              onChange={(tts_voice) => void save({ tts_voice }, 'Failed to save TTS voice:')}
            />
            <label className="flex flex-col gap-1">
              <span className="font-medium">Output device</span>
              <select
                aria-label="Output device"
                value={settings.output_device}
                onChange={(e) => void save({ output_device: e.target.value }, 'Failed to save output device:')}
                className={selectClass}
              >
                <DeviceOptions current={settings.output_device} devices={devices} />
              </select>
              <span className="text-xs text-muted-foreground">
                {macOrLinux(
                  'macOS Multi-Output/aggregate devices are not listed (audio engine limitation).',
                  'Combined PulseAudio outputs (module-combine-sink) are not listed.',
                )}{' '}
                To hear yourself, pick your speakers; for meetings, pick BlackHole 2ch.
              </span>
            </label>
            {systemDevice && settings.output_device.includes(systemDevice) && (
              <p role="alert" className="text-xs text-amber-700 dark:text-amber-400">
                ⚠️{' '}
                {`TTS output device matches your system audio capture (${systemDevice}). This may cause a feedback loop. Use a separate device (e.g. BlackHole 2ch for meetings, headphones for testing).`}
              </p>
            )}
            <div className="text-xs text-muted-foreground">
              <p>
                In Zoom/Meet, select <strong>&quot;BlackHole 2ch&quot;</strong> as your microphone and keep the meeting
                microphone unmuted. Keep your physical microphone selected in Quorvantelix.
              </p>
              <p>
                (Dans Zoom/Meet, sélectionnez &quot;BlackHole 2ch&quot; comme microphone et laissez-le activé. Gardez votre
                microphone physique sélectionné dans Quorvantelix.)
              </p>
            </div>
          </div>
        )}
      </section>

      <section aria-label="Inbound translation (what you hear)" className="flex flex-col gap-3">
        <SpokenSwitchRow
          title="Inbound translation (what you hear)"
          label="Inbound translation (what you hear)"
          line="Hear the remote party translated locally in your selected voice."
          checked={inbound}
          hasVoice={inboundVoices.length > 0}
          onChange={(v) => void save({ inbound_spoken_enabled: v }, 'Failed to save inbound spoken translation setting:')}
        />
        {inbound && (
          <div className="flex flex-col gap-3">
            <VoiceSelect
              value={settings.inbound_tts_voice}
              voices={inboundVoices}
              onChange={(inbound_tts_voice) => void save({ inbound_tts_voice }, 'Failed to save inbound TTS voice:')}
            />
            <label className="flex flex-col gap-1">
              <span className="font-medium">Output device</span>
              <select
                aria-label="Output device"
                value={settings.inbound_output_device || DEFAULT_OUTPUT}
                onChange={(e) =>
                  void save(
                    { inbound_output_device: e.target.value === DEFAULT_OUTPUT ? '' : e.target.value },
                    'Failed to save inbound output device:',
                  )
                }
                className={selectClass}
              >
                <option value={DEFAULT_OUTPUT}>System default output</option>
                <DeviceOptions current={settings.inbound_output_device} devices={devices} />
              </select>
              <span className="text-xs text-muted-foreground">
                Empty means system default output. Do not pick BlackHole unless you intentionally want meeting loopback.
              </span>
            </label>
          </div>
        )}
      </section>

      {(spoken || inbound) && (
        <section aria-label="Match speaker vocal range" className="flex flex-col gap-2">
          <div className="flex items-center justify-between gap-4">
            <div>
              <p className="font-medium">Match speaker vocal range</p>
              <p className="text-xs text-muted-foreground">
                Choose a consistent lower or higher voice when the speaker’s vocal range is clear. Uncertain speech keeps
                your selected voice. This does not identify gender or clone a voice.
              </p>
              <p className="text-xs text-muted-foreground">
                Adapte la hauteur de voix si elle est stable, sans déduire le genre ni cloner la voix. Désactivez cette
                option pour garder vos voix choisies.
              </p>
            </div>
            <Switch
              label="Match speaker vocal range"
              checked={settings.auto_match_voice ?? false}
              onChange={(v) => void save({ auto_match_voice: v }, 'Failed to save voice matching:')}
            />
          </div>
          <p className="text-xs text-muted-foreground">
            Turn this off to use the voices selected above. Participant choices below always take priority.{' '}
            {macOrLinux(
              'Thomas uses the French voice installed with macOS; Siwis remains available.',
              'Thomas uses espeak-ng’s French male voice; Siwis remains available.',
            )}
          </p>
        </section>
      )}

      {participants.length > 0 && (
        <section aria-label="Voices for this meeting / Voix de cette réunion" className="flex flex-col gap-2">
          <p className="font-medium">Voices for this meeting / Voix de cette réunion</p>
          {participants.map((p) => {
            const label = p.source === 'mic' ? 'You / Vous' : `Speaker ${p.source.slice('system:'.length)}`;
            const last = voiceName(p.lastVoice);
            const auto = (settings.auto_match_voice ? 'Automatic' : 'Use selected voice') + (last ? ` · ${last}` : '');
            return (
              <label key={p.key} className="flex items-center justify-between gap-3">
                <span>{label}</span>
                <select
                  aria-label={label}
                  value={overrides[p.key] ?? AUTO_VOICE}
                  onChange={(e) =>
                    void save(
                      { speaker_voice_overrides: withVoiceOverride(overrides, p.key, e.target.value) },
                      'Failed to save participant voice:',
                    )
                  }
                  className={selectClass}
                >
                  <option value={AUTO_VOICE}>{auto}</option>
                  <VoiceOptions voices={p.source === 'mic' ? outboundVoices : inboundVoices} />
                </select>
              </label>
            );
          })}
        </section>
      )}

      <section aria-label="Speaker identification" className="flex items-center justify-between gap-4">
        <div>
          <p className="font-medium">
            Speaker identification <span className="rounded bg-muted px-1.5 text-xs">beta</span>
          </p>
          <p className="text-xs text-muted-foreground">
            Distinguish remote participants as Speaker 1, Speaker 2, … in the transcript (local diarization, applies to new
            recordings).
          </p>
        </div>
        <Switch
          label="Speaker identification"
          checked={settings.speaker_id_v2_enabled}
          onChange={(v) => void save({ speaker_id_v2_enabled: v }, 'Failed to save speaker ID v2 setting:')}
        />
      </section>
    </div>
  );
}
