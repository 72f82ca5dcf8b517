// The browser's own copy of live transcripts, kept in IndexedDB so a meeting whose save never
// happened can be rebuilt later. Optional for live recording: its writes fail quietly.

export const RECOVERY_DB_NAME = 'QuorvantelixRecoveryDB';
export const RECOVERY_DB_VERSION = 2;
const MEETINGS = 'meetings';
const TRANSCRIPTS = 'transcripts';
const HOUR_MS = 3600000;

export interface RecoveryMeeting {
  meetingId: string;
  title: string;
  startTime: number;
  lastUpdated: number;
  transcriptCount: number;
  savedToSQLite: boolean;
  folderPath?: string;
  recoveredMeetingId?: string;
  recoveredTranscriptHash?: string;
}

export interface StoredTranscript {
  id?: number;
  meetingId: string;
  storedAt: number;
  sequence_id?: number;
  recording_session_id?: string;
  source?: string;
  [key: string]: unknown;
}

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// Resolves when the transaction commits; an abort fails with `abortText`.
function completion(tx: IDBTransaction, abortText: string): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(new Error(abortText));
  });
}

// Creates every store and index that is missing, so an older database keeps its rows.
function upgrade(db: IDBDatabase, tx: IDBTransaction): void {
  const meetings = db.objectStoreNames.contains(MEETINGS)
    ? tx.objectStore(MEETINGS)
    : db.createObjectStore(MEETINGS, { keyPath: 'meetingId' });
  for (const name of ['lastUpdated', 'savedToSQLite']) {
    if (!meetings.indexNames.contains(name)) meetings.createIndex(name, name, { unique: false });
  }
  const transcripts = db.objectStoreNames.contains(TRANSCRIPTS)
    ? tx.objectStore(TRANSCRIPTS)
    : db.createObjectStore(TRANSCRIPTS, { keyPath: 'id', autoIncrement: true });
  for (const name of ['meetingId', 'storedAt']) {
    if (!transcripts.indexNames.contains(name)) transcripts.createIndex(name, name, { unique: false });
  }
  if (!transcripts.indexNames.contains('meetingSessionSequence')) {
    transcripts.createIndex('meetingSessionSequence', ['meetingId', 'recording_session_id', 'sequence_id'], {
      unique: false,
    });
  }
}

export class RecoveryStore {
  private db: IDBDatabase | null = null;
  private opening: Promise<IDBDatabase> | null = null;

  init(): Promise<IDBDatabase> {
    if (this.db) return Promise.resolve(this.db);
    this.opening ??= new Promise<IDBDatabase>((resolve, reject) => {
      const request = indexedDB.open(RECOVERY_DB_NAME, RECOVERY_DB_VERSION);
      request.onupgradeneeded = () => {
        if (request.transaction) upgrade(request.result, request.transaction);
      };
      request.onsuccess = () => {
        const db = request.result;
        db.onversionchange = () => {
          db.close();
          if (this.db === db) this.db = null;
        };
        this.db = db;
        resolve(db);
      };
      request.onerror = () => {
        console.error('Failed to open IndexedDB:', request.error);
        reject(request.error);
      };
    }).finally(() => {
      this.opening = null;
    });
    return this.opening;
  }

  // Closes the connection (tests, and before the database is deleted).
  close(): void {
    this.db?.close();
    this.db = null;
  }

  async saveMeetingMetadata(entry: RecoveryMeeting, options: { strict?: boolean } = {}): Promise<void> {
    try {
      const db = await this.init();
      const tx = db.transaction(MEETINGS, 'readwrite');
      tx.objectStore(MEETINGS).put(entry);
      await completion(tx, 'Recovery metadata transaction aborted');
    } catch (error) {
      console.error('Failed to save meeting metadata:', error);
      if (options.strict) throw error;
    }
  }

  async getMeetingMetadata(meetingId: string): Promise<RecoveryMeeting | null> {
    try {
      const db = await this.init();
      const entry = await requestResult(db.transaction(MEETINGS).objectStore(MEETINGS).get(meetingId));
      return (entry as RecoveryMeeting | undefined) ?? null;
    } catch (error) {
      console.error('Failed to get meeting metadata:', error);
      return null;
    }
  }

  async getAllMeetings(): Promise<RecoveryMeeting[]> {
    try {
      const db = await this.init();
      const all = (await requestResult(db.transaction(MEETINGS).objectStore(MEETINGS).getAll())) as RecoveryMeeting[];
      return all.filter((m) => !m.savedToSQLite).sort((a, b) => b.lastUpdated - a.lastUpdated);
    } catch (error) {
      console.error('Failed to get meetings:', error);
      return [];
    }
  }

  // Gives a meeting's entry its folder. Nothing is made for a meeting without an entry.
  setMeetingFolder(meetingId: string, folderPath: string): Promise<void> {
    return this.updateMeeting(meetingId, (entry) => ({ ...entry, folderPath }), 'Recovery folder transaction aborted');
  }

  markMeetingSaved(meetingId: string): Promise<void> {
    return this.updateMeeting(
      meetingId,
      (entry) => ({ ...entry, savedToSQLite: true, lastUpdated: Date.now() }),
      'Recovery completion transaction aborted',
    );
  }

  // Changes a meeting's entry, when there is one, read and written in one transaction so that no
  // line saved meanwhile is counted out.
  private async updateMeeting(
    meetingId: string,
    change: (entry: RecoveryMeeting) => RecoveryMeeting,
    abortText: string,
  ): Promise<void> {
    const db = await this.init();
    const tx = db.transaction(MEETINGS, 'readwrite');
    const store = tx.objectStore(MEETINGS);
    const request = store.get(meetingId);
    request.onsuccess = () => {
      const entry = request.result as RecoveryMeeting | undefined;
      if (entry) store.put(change(entry));
    };
    await completion(tx, abortText);
  }

  async deleteMeeting(meetingId: string): Promise<void> {
    const db = await this.init();
    const tx = db.transaction([MEETINGS, TRANSCRIPTS], 'readwrite');
    this.deleteWithin(tx, meetingId);
    await completion(tx, 'Recovery deletion transaction aborted');
  }

  // Queues the deletion of a meeting's lines, then its entry, inside `tx`.
  private deleteWithin(tx: IDBTransaction, meetingId: string): void {
    const lines = tx.objectStore(TRANSCRIPTS).index('meetingId').openKeyCursor(IDBKeyRange.only(meetingId));
    lines.onsuccess = () => {
      const cursor = lines.result;
      if (cursor) {
        tx.objectStore(TRANSCRIPTS).delete(cursor.primaryKey);
        cursor.continue();
      } else {
        tx.objectStore(MEETINGS).delete(meetingId);
      }
    };
  }

  async saveTranscript(meetingId: string, payload: Record<string, unknown>): Promise<void> {
    try {
      const db = await this.init();
      const tx = db.transaction([TRANSCRIPTS, MEETINGS], 'readwrite');
      const record: StoredTranscript = { ...payload, meetingId, storedAt: Date.now() };
      delete record.id;
      tx.objectStore(TRANSCRIPTS).add(record);
      const meetings = tx.objectStore(MEETINGS);
      const request = meetings.get(meetingId);
      request.onsuccess = () => {
        const entry = request.result as RecoveryMeeting | undefined;
        if (entry) meetings.put({ ...entry, transcriptCount: (entry.transcriptCount ?? 0) + 1, lastUpdated: Date.now() });
      };
      await completion(tx, 'Recovery transcript transaction aborted');
    } catch (error) {
      console.error('Failed to save transcript:', error);
    }
  }

  async updateTranscriptSource(
    meetingId: string,
    sessionId: string,
    sequenceId: number,
    source: string,
  ): Promise<void> {
    const db = await this.init();
    const tx = db.transaction(TRANSCRIPTS, 'readwrite');
    const store = tx.objectStore(TRANSCRIPTS);
    const cursorRequest = store
      .index('meetingSessionSequence')
      .openCursor(IDBKeyRange.only([meetingId, sessionId, sequenceId]));
    cursorRequest.onsuccess = () => {
      const cursor = cursorRequest.result;
      if (!cursor) return;
      cursor.update({ ...(cursor.value as StoredTranscript), source });
      cursor.continue();
    };
    await completion(tx, 'Transcript correction aborted');
  }

  async getTranscripts(meetingId: string): Promise<StoredTranscript[]> {
    try {
      const db = await this.init();
      const index = db.transaction(TRANSCRIPTS).objectStore(TRANSCRIPTS).index('meetingId');
      const lines = (await requestResult(index.getAll(IDBKeyRange.only(meetingId)))) as StoredTranscript[];
      return lines.sort((a, b) => (a.sequence_id ?? 0) - (b.sequence_id ?? 0));
    } catch (error) {
      console.error('Failed to get transcripts:', error);
      return [];
    }
  }

  async deleteSavedMeetings(olderThanHours: number): Promise<number> {
    try {
      const db = await this.init();
      const cutoff = Date.now() - olderThanHours * HOUR_MS;
      const tx = db.transaction([MEETINGS, TRANSCRIPTS], 'readwrite');
      const all = (await requestResult(tx.objectStore(MEETINGS).getAll())) as RecoveryMeeting[];
      const old = all.filter((m) => m.savedToSQLite && m.lastUpdated < cutoff);
      for (const m of old) this.deleteWithin(tx, m.meetingId);
      await completion(tx, 'Recovery cleanup transaction aborted');
      return old.length;
    } catch (error) {
      console.error('Failed to delete saved meetings:', error);
      return 0;
    }
  }
}

export const recoveryStore = new RecoveryStore();
