// The one update check path. Updates are distributed by whoever manages the machines, so the check
// only reads the running version and always answers that updates are managed manually.
import { getVersion } from '@/core/bridge';

export interface UpdateCheckResult {
  available: false;
  currentVersion: string;
  manualUpdates: true;
}

export const UPDATE_CHECK_IN_PROGRESS = 'Update check already in progress';

export class UpdateService {
  static readonly CHECK_INTERVAL_MS = 86400000;
  updateCheckInProgress = false;
  lastCheckTime: number | null = null;

  wasCheckedRecently(): boolean {
    return this.lastCheckTime !== null && Date.now() - this.lastCheckTime < UpdateService.CHECK_INTERVAL_MS;
  }

  async checkForUpdates(force = false): Promise<UpdateCheckResult> {
    if (this.updateCheckInProgress) throw new Error(UPDATE_CHECK_IN_PROGRESS);
    if (!force && this.wasCheckedRecently()) {
      console.log('Skipping update check - checked recently');
      return { available: false, currentVersion: await getVersion(), manualUpdates: true };
    }
    this.updateCheckInProgress = true;
    this.lastCheckTime = Date.now();
    try {
      const currentVersion = await getVersion();
      return { available: false, currentVersion, manualUpdates: true };
    } catch (error) {
      console.error('Failed to check for updates:', error);
      throw error;
    } finally {
      this.updateCheckInProgress = false;
    }
  }
}

export const updateService = new UpdateService();
