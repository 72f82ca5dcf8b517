import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { RECOVERY_DB_NAME, RecoveryStore, type RecoveryMeeting } from '@/services/recoveryStore';

const HOUR = 3600000;

function deleteDatabase(): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.deleteDatabase(RECOVERY_DB_NAME);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error);
  });
}

// A database as the first version of the frontend left it: no compound index yet.
function createVersion1(meeting: RecoveryMeeting, line: Record<string, unknown>): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(RECOVERY_DB_NAME, 1);
    request.onupgradeneeded = () => {
      const db = request.result;
      const meetings = db.createObjectStore('meetings', { keyPath: 'meetingId' });
      meetings.createIndex('lastUpdated', 'lastUpdated');
      meetings.createIndex('savedToSQLite', 'savedToSQLite');
      const transcripts = db.createObjectStore('transcripts', { keyPath: 'id', autoIncrement: true });
      transcripts.createIndex('meetingId', 'meetingId');
      transcripts.createIndex('storedAt', 'storedAt');
      meetings.put(meeting);
      transcripts.add(line);
    };
    request.onsuccess = () => {
      request.result.close();
      resolve();
    };
    request.onerror = () => reject(request.error);
  });
}

const entry = (id: string, over: Partial<RecoveryMeeting> = {}): RecoveryMeeting => ({
  meetingId: id,
  title: id,
  startTime: Date.now(),
  lastUpdated: Date.now(),
  transcriptCount: 0,
  savedToSQLite: false,
  ...over,
});

describe('recovery store', () => {
  let store: RecoveryStore;
  // Each case starts from an empty IndexedDB, whatever earlier files in this worker left in theirs.
  beforeEach(() => {
    globalThis.indexedDB = new IDBFactory();
  });
  afterEach(async () => {
    store?.close();
    await deleteDatabase();
  });

  it('upgrades a version-1 database, keeping its rows and gaining the session index', async () => {
    await createVersion1(entry('meeting-old', { transcriptCount: 1 }), {
      meetingId: 'meeting-old',
      storedAt: 1,
      text: 'hello',
      sequence_id: 1,
      recording_session_id: 's1',
      source: 'system:S1',
    });
    store = new RecoveryStore();
    const db = await store.init();
    expect(db.version).toBe(2);
    expect([...db.transaction('transcripts').objectStore('transcripts').indexNames]).toContain('meetingSessionSequence');
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(['meeting-old']);
    expect((await store.getTranscripts('meeting-old')).map((l) => l.text)).toEqual(['hello']);
    await store.updateTranscriptSource('meeting-old', 's1', 1, 'system:S2');
    expect((await store.getTranscripts('meeting-old'))[0]?.source).toBe('system:S2');
  });

  it('deletes only saved entries older than the given hours, with their lines', async () => {
    store = new RecoveryStore();
    const now = Date.now();
    // Lines first: each written line also moves its entry's last update to now.
    for (const id of ['saved-old', 'saved-new', 'unsaved-old']) await store.saveTranscript(id, { text: id, sequence_id: 1 });
    await store.saveMeetingMetadata(entry('saved-old', { savedToSQLite: true, lastUpdated: now - 25 * HOUR }));
    await store.saveMeetingMetadata(entry('saved-new', { savedToSQLite: true, lastUpdated: now - 23 * HOUR }));
    await store.saveMeetingMetadata(entry('unsaved-old', { lastUpdated: now - 48 * HOUR, transcriptCount: 1 }));
    expect(await store.deleteSavedMeetings(24)).toBe(1);
    expect(await store.getMeetingMetadata('saved-old')).toBeNull();
    expect(await store.getTranscripts('saved-old')).toEqual([]);
    expect(await store.getMeetingMetadata('saved-new')).not.toBeNull();
    expect((await store.getMeetingMetadata('unsaved-old'))?.transcriptCount).toBe(1);
    expect((await store.getTranscripts('unsaved-old')).map((l) => l.text)).toEqual(['unsaved-old']);
  });

  it('counts lines, orders them by sequence, lists unsaved newest first and forgets a marked-saved entry', async () => {
    store = new RecoveryStore();
    const now = Date.now();
    await store.saveMeetingMetadata(entry('a', { lastUpdated: now - 10 }));
    await store.saveMeetingMetadata(entry('b', { lastUpdated: now - 5 }));
    for (const seq of [3, 1, 2]) await store.saveTranscript('a', { text: `line ${seq}`, sequence_id: seq });
    expect((await store.getTranscripts('a')).map((l) => l.sequence_id)).toEqual([1, 2, 3]);
    const a = await store.getMeetingMetadata('a');
    expect(a?.transcriptCount).toBe(3);
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(['a', 'b']);
    await store.markMeetingSaved('b');
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(['a']);
    await store.deleteMeeting('a');
    expect(await store.getTranscripts('a')).toEqual([]);
    expect(await store.getMeetingMetadata('a')).toBeNull();
  });
});
