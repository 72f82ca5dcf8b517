// Whether the core has a database open, once per page load. On a first launch the core opens none
// until the onboarding imports or creates one, and every read before that fails; the readers that
// load at mount wait here instead.
//
// The first use subscribes to "database-initialized" and asks `check_first_launch` at the same time. A
// database that exists (false), or an ask that failed, is ready at once. A first launch becomes ready
// on the event (another page set the database up) or when this page's own import or fresh set-up
// answers; while this page's set-up runs, its event waits for that answer, so no read reaches the
// core before the set-up has returned.
import type { UnlistenFn } from '@/core/bridge';
import { databaseService } from '@/services/databaseService';
import { takeHeadFirstLaunch } from '@/services/headReads';

interface PageLoad {
  ready: Promise<void>;
  firstLaunch: Promise<boolean>;
  markReady: () => void;
  isReady: () => boolean;
  setUpsRunning: number;
  eventSeen: boolean;
}

let load: PageLoad | null = null;

function begin(): PageLoad {
  let resolve!: () => void;
  let ready = false;
  let unlisten: UnlistenFn | null = null;
  const promise = new Promise<void>((r) => (resolve = r));
  const state: PageLoad = {
    ready: promise,
    firstLaunch: Promise.resolve(false),
    markReady: () => {
      if (ready) return;
      ready = true;
      unlisten?.();
      unlisten = null;
      resolve();
    },
    isReady: () => ready,
    setUpsRunning: 0,
    eventSeen: false,
  };
  // The ask does not wait for the subscription (the event stream may be slow to open while the page's
  // first reads hold the connections): a database that exists is ready at its answer. A first launch
  // asks once more after the subscription is in place, so an event sent in between is not missed.
  const subscribed = (async () => {
    try {
      const off = await databaseService.onDatabaseInitialized(() => {
        state.eventSeen = true;
        if (state.setUpsRunning === 0) state.markReady();
      });
      if (ready) off();
      else unlisten = off;
    } catch (error) {
      console.error('[databaseReadiness] Failed to listen for database-initialized:', error);
    }
  })();
  state.firstLaunch = (async () => {
    try {
      // The page's head script has usually asked already.
      let first = (await (takeHeadFirstLaunch() ?? databaseService.checkFirstLaunch())) === true;
      if (first) {
        await subscribed;
        if (!ready) first = (await databaseService.checkFirstLaunch()) === true;
      }
      if (!first) state.markReady();
      return first;
    } catch (error) {
      state.markReady();
      throw error;
    }
  })();
  // Readers only wait for readiness; a failed ask is theirs to see through firstLaunch().
  state.firstLaunch.catch(() => {});
  return state;
}

function current(): PageLoad {
  load ??= begin();
  return load;
}

export const databaseReadiness = {
  // Resolves once database reads can succeed (or once it is known that waiting would not help).
  whenReady: (): Promise<void> => current().ready,
  isReady: (): boolean => current().isReady(),
  // This page load's answer of `check_first_launch`.
  firstLaunch: (): Promise<boolean> => current().firstLaunch,
  // Runs this page's import or fresh set-up; a success makes the database ready.
  async runSetUp(setUp: () => Promise<unknown>): Promise<void> {
    const state = current();
    state.setUpsRunning++;
    try {
      await setUp();
      state.markReady();
    } finally {
      state.setUpsRunning--;
      if (state.setUpsRunning === 0 && state.eventSeen) state.markReady();
    }
  },
  // Forgets this page load's answer (a test standing for a new page load).
  reset(): void {
    load = null;
  },
};
