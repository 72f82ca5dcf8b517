// The first screen's two reads, asked from a script in each exported page's head (FIRST_READS_SCRIPT)
// through the bridge object the shell puts in place before any of the page's own scripts: they go out
// while the page's script files are still loading, instead of once those have run. Without that object
// (a page opened some other way) the page asks once its own scripts run.
import { rejectionText } from '@/core/bridge';

// What the head script leaves: the two answers, as the shell's bridge object gives them.
interface HeadReads {
  firstLaunch: Promise<unknown>;
  meetings: Promise<unknown>;
}

declare global {
  interface Window {
    __qvFirstReads?: HeadReads;
  }
}

// Inline in every exported page but the not-found one; self-contained, since it is written into the
// page as text. The list is asked for only once the check has answered that the database exists: on a
// first launch nothing reads the database before it is set up.
export const FIRST_READS_SCRIPT =
  "(function(){var b=window.__QUORVANTELIX_INTERNALS__;if(!b||typeof b.invoke!=='function')return;" +
  "try{var c=b.invoke('check_first_launch',{});" +
  "var r={firstLaunch:c,meetings:c.then(function(f){return f===false?b.invoke('api_get_meetings',{}):null})};" +
  "r.firstLaunch.catch(function(){});r.meetings.catch(function(){});window.__qvFirstReads=r}catch(e){}})()";

function headReads(): HeadReads | null {
  return (typeof window !== 'undefined' && window.__qvFirstReads) || null;
}

// The head script's `check_first_launch` answer, for a page load's readiness: given once (null: ask).
const checksTaken = new WeakSet<HeadReads>();
export function takeHeadFirstLaunch(): Promise<boolean> | null {
  const r = headReads();
  if (!r || checksTaken.has(r)) return null;
  checksTaken.add(r);
  return r.firstLaunch.then(
    (answer) => answer === true,
    (error: unknown) => Promise.reject(rejectionText(error)),
  );
}

// The head script's meeting list, when the database existed at its check (null otherwise).
export async function headMeetingList(): Promise<unknown[] | null> {
  const r = headReads();
  if (!r) return null;
  const [first, list] = await Promise.all([r.firstLaunch.catch(() => null), r.meetings.catch(() => null)]);
  return first === false && Array.isArray(list) ? list : null;
}
