// The launcher's process ended while it is busy (lib/busy-end.mjs) by the signals of a terminal: SIGINT (Ctrl+C)
// and SIGHUP (the terminal closed) end it as SIGTERM does. A file of their own, within the runner's time per file.
import { describeBusyEnds } from './lib/busy-end.mjs';

describeBusyEnds(['SIGINT', 'SIGHUP']);
