// Export… and Import… of the Managed toolbar: the address book sealed into a file with a passphrase, and the
// devices of such a file added to this book. The buttons are in the markup; their handlers and dialogs belong
// here, and their controls are declared here with `controls(...)` as the other parts of the window do.
"use strict";
