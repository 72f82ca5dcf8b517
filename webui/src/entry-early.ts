// Runs before the shell's script has arrived (the exported pages load it on its own): takes up the
// first screen's reads the page's head script sent, or sends them where that script had no bridge
// object to send them through, while the shell's script is still loading and compiling.
import { beginMeetingListRead } from '@/services/startReads';

if (document.getElementById('root')) beginMeetingListRead();
