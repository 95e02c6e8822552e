// Connect by MAC of a Neighbours row whose device is saved by its MAC with its password kept: the table's rows
// with every User and Password the person may leave (lib/connect-mac-table.mjs).
import { connectByMacTable } from './lib/connect-mac-table.mjs';

connectByMacTable(true, 'macsaved');
