// The launcher's process ended while it is busy (lib/busy-end.mjs): its last window closed, SIGTERM, or a
// session process whose router window closes.
import { describeBusyEnds } from './lib/busy-end.mjs';

describeBusyEnds(['its last window closed', 'SIGTERM', 'the router window of a session process closed']);
