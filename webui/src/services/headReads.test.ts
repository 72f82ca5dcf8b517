import { afterEach, describe, expect, it } from 'vitest';
import { setTransport, type Transport } from '@/core/bridge';
import { databaseReadiness } from '@/services/databaseReadiness';
import { FIRST_READS_SCRIPT } from '@/services/headReads';
import { beginMeetingListRead, takeEarlyListRead } from '@/services/startReads';

const HEAD_LIST = [{ id: 'meeting-head', title: 'From the head script' }];
const CORE_LIST = [{ id: 'meeting-core', title: 'Asked again' }];

// A core that records what the page asks, answers the list and the first-launch check, and sends
// "database-initialized" when the test says so.
function core(firstLaunch: () => boolean) {
  const asked: string[] = [];
  const sinks: ((payload: unknown) => void)[] = [];
  const transport: Transport = {
    async invoke(cmd) {
      asked.push(cmd);
      if (cmd === 'check_first_launch') return firstLaunch();
      if (cmd === 'api_get_meetings') return CORE_LIST;
      throw `Command ${cmd} not found`;
    },
    async listen(_event, sink) {
      sinks.push(sink);
      return () => {};
    },
    fileUrl: (path) => path,
  };
  setTransport(transport);
  return { asked, initialized: () => sinks.forEach((s) => s(null)) };
}

const turns = async (n = 5) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

// What the head script leaves, as the shell's bridge object answers.
function headAnswers(firstLaunch: Promise<unknown>, meetings: Promise<unknown>) {
  firstLaunch.catch(() => {});
  meetings.catch(() => {});
  window.__qvFirstReads = { firstLaunch, meetings };
}

afterEach(() => {
  delete window.__qvFirstReads;
  takeEarlyListRead();
  setTransport(null);
  databaseReadiness.reset();
});

describe('the first screen\'s reads from the page head', () => {
  it.each([
    {
      name: 'the database exists: the head\'s list is the sidebar\'s, and nothing is asked again',
      check: () => Promise.resolve(false),
      list: () => Promise.resolve(HEAD_LIST),
      shown: HEAD_LIST,
      asked: [],
    },
    {
      name: 'the head\'s list read failed: the list is asked for again',
      check: () => Promise.resolve(false),
      list: () => Promise.reject('database busy'),
      shown: CORE_LIST,
      asked: ['api_get_meetings'],
    },
    {
      name: 'the head\'s check failed: the page is ready and its list is asked for again',
      check: () => Promise.reject('failed to get app data dir'),
      list: () => Promise.resolve(HEAD_LIST),
      shown: CORE_LIST,
      asked: ['api_get_meetings'],
    },
  ])('$name', async ({ check, list, shown, asked }) => {
    const shell = core(() => false);
    headAnswers(check(), list());
    beginMeetingListRead();
    await expect(takeEarlyListRead()).resolves.toEqual(shown);
    expect(shell.asked).toEqual(asked);
  });

  it('passes the head check\'s failure on as the core\'s text', async () => {
    core(() => false);
    headAnswers(Promise.reject({ message: 'no dir' }), Promise.resolve([]));
    await expect(databaseReadiness.firstLaunch()).rejects.toBe('{"message":"no dir"}');
  });

  it('on a first launch ignores the head\'s list and reads the list once the database is set up', async () => {
    let exists = false;
    const shell = core(() => !exists);
    headAnswers(Promise.resolve(true), Promise.resolve(HEAD_LIST));
    beginMeetingListRead();
    let list: unknown = null;
    void takeEarlyListRead()?.then((l) => (list = l));
    await turns();
    // The head's answer said first launch; asked once more after the subscription, still no database.
    expect(shell.asked).toEqual(['check_first_launch']);
    expect(list).toBeNull();
    exists = true;
    shell.initialized();
    await turns();
    expect(list).toEqual(CORE_LIST);
    expect(shell.asked).toEqual(['check_first_launch', 'api_get_meetings']);
  });

  it('asks through the shell\'s bridge object, for the list only when the database exists, and leaves nothing where there is none', async () => {
    // The script as the page runs it, with `window` standing for the page's.
    const run = new Function('window', FIRST_READS_SCRIPT) as (w: Record<string, unknown>) => void;
    const bare: Record<string, unknown> = {};
    run(bare);
    expect(bare.__qvFirstReads).toBeUndefined();
    const sent: [string, unknown][] = [];
    const bridgeOf = (exists: boolean) => ({
      __QUORVANTELIX_INTERNALS__: {
        invoke: (cmd: string, args: unknown) => {
          sent.push([cmd, args]);
          return Promise.resolve(cmd === 'check_first_launch' ? !exists : []);
        },
      },
    });
    // A first launch: the list is not asked for.
    run(bridgeOf(false));
    await turns();
    expect(sent).toEqual([['check_first_launch', {}]]);
    sent.length = 0;
    const target: Record<string, unknown> = bridgeOf(true);
    run(target);
    await turns();
    expect(sent).toEqual([
      ['check_first_launch', {}],
      ['api_get_meetings', {}],
    ]);
    expect(target.__qvFirstReads).toBeDefined();
  });
});
