// Runs before the shell's script has arrived (the exported pages load it on its own): the first
// screen's reads go out while that script is still loading and compiling.
import { beginMeetingListRead } from '@/services/startReads';

if (document.getElementById('root')) beginMeetingListRead();
