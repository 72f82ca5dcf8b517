import { CheckCircle2, Download, XCircle } from 'lucide-react';
import { formatSpeed, formatTransferred } from '@/lib/modelDownloads';

export type DownloadStatus = 'downloading' | 'completed' | 'error' | 'cancelled';

export interface DownloadEntry {
  modelName: string;
  displayName: string;
  progress: number;
  downloadedMb: number;
  totalMb: number;
  speedMbps: number;
  unitLabel?: string;
  status: DownloadStatus;
  error?: string;
  // Completed with nothing transferred.
  alreadyOnDisk?: boolean;
}

// The card of one model download inside its toast.
export function DownloadToast({ entry }: { entry: DownloadEntry }) {
  const unit = entry.unitLabel ?? 'MB';
  const Icon =
    entry.status === 'completed' ? CheckCircle2 : entry.status === 'error' || entry.status === 'cancelled' ? XCircle : Download;
  const tone =
    entry.status === 'completed' ? 'text-emerald-600' : entry.status === 'downloading' ? 'text-sky-600' : 'text-red-600';
  const percent = Math.round(entry.progress);
  return (
    <div
      className="flex w-[356px] gap-3 rounded-lg border border-neutral-200 bg-white p-4 text-sm shadow-lg dark:border-neutral-700 dark:bg-neutral-900"
      data-slot="download-toast"
      data-status={entry.status}
    >
      <Icon className={`mt-0.5 h-5 w-5 shrink-0 ${tone}`} aria-hidden="true" />
      <div className="min-w-0 flex-1">
        <p className="font-medium">{entry.displayName}</p>
        {entry.status === 'error' && <p className="text-red-600">{entry.error || 'Download failed'}</p>}
        {entry.status === 'completed' && (
          <p className="text-emerald-700">{entry.alreadyOnDisk ? 'Already on this computer' : 'Download complete'}</p>
        )}
        {entry.status === 'cancelled' && <p className="text-neutral-600">Download cancelled</p>}
        {entry.status === 'downloading' && (
          <div className="mt-2 space-y-1">
            <div
              className="h-1.5 overflow-hidden rounded-full bg-neutral-200"
              role="progressbar"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
            >
              <div className="h-full bg-sky-600 transition-[width]" style={{ width: `${Math.min(100, Math.max(0, entry.progress))}%` }} />
            </div>
            <div className="flex justify-between gap-2 text-xs text-neutral-600">
              <span>{formatTransferred(entry.downloadedMb, entry.totalMb, unit)}</span>
              <span>{formatSpeed(entry.speedMbps, unit)}</span>
              <span>{percent}%</span>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
