// The summary-language card: the quick-switch languages as chips, one of which may be pinned as the
// default for new meetings.
import { useCallback, useState } from 'react';
import { SummaryLanguagePicker } from '@/components/summary/SummaryLanguagePicker';
import { MAX_SUMMARY_LANGUAGE_RECENTS, useSummaryLanguageRecents } from '@/hooks/useSummaryLanguageRecents';
import { summaryLanguageLabel } from '@/lib/summaryLanguages';
import { cn } from '@/lib/utils';

export function SummaryLanguageCard() {
  const { recents, pinned, addRecent, removeRecent, setPinned } = useSummaryLanguageRecents();
  const [picking, setPicking] = useState(false);
  const close = useCallback(() => setPicking(false), []);
  const full = recents.length >= MAX_SUMMARY_LANGUAGE_RECENTS;

  return (
    <section className="flex flex-col gap-3 rounded-lg border p-4">
      <div>
        <h3 className="font-semibold">Summary Language</h3>
        <p className="text-sm text-muted-foreground">
          Pin one language as the default for new meetings. Unpinned languages remain as quick-switch options in the
          summary generator. Auto uses the dominant transcript language.
        </p>
      </div>
      <div className="relative flex flex-wrap items-center gap-2">
        {recents.map((code) => {
          const label = summaryLanguageLabel(code);
          const isPinned = code === pinned;
          return (
            <span
              key={code}
              className={cn('flex items-center rounded-full border text-sm', isPinned && 'border-primary bg-primary/10')}
            >
              <button
                type="button"
                aria-label={`${isPinned ? 'Unpin' : 'Pin'} ${label} as default`}
                aria-pressed={isPinned}
                title={isPinned ? 'Click to unset as default' : 'Click to set as default'}
                onClick={() => setPinned(isPinned ? null : code)}
                className="px-3 py-1"
              >
                {isPinned && <span aria-hidden="true">📌 </span>}
                {label}
              </button>
              <button
                type="button"
                aria-label={`Remove ${label}`}
                onClick={() => removeRecent(code)}
                className="pr-2 text-muted-foreground hover:text-foreground"
              >
                ×
              </button>
            </span>
          );
        })}
        <button
          type="button"
          disabled={full}
          onClick={() => setPicking(true)}
          className="rounded-full border border-dashed px-3 py-1 text-sm disabled:cursor-not-allowed disabled:opacity-50"
        >
          ＋ Add language
        </button>
        {picking && (
          <SummaryLanguagePicker
            mode="settings"
            value={null}
            onChange={(code) => {
              if (code) addRecent(code);
              close();
            }}
            onClose={close}
            className="absolute left-0 top-full z-10 mt-1"
          />
        )}
      </div>
      <p className="text-xs text-muted-foreground">
        {pinned
          ? `Default: ${summaryLanguageLabel(pinned)} - click it again to unset. Max 5 quick-switch options.`
          : 'Click any language to set it as your default. Max 5 quick-switch options.'}
      </p>
    </section>
  );
}
