// Connect by MAC of a Neighbours row whose device is not saved: the table's rows with every User and Password
// the person may leave (lib/connect-mac-table.mjs).
import { connectByMacTable } from './lib/connect-mac-table.mjs';

connectByMacTable(false, 'macfresh');
