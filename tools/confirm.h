// Asking before a verb does what cannot be taken back lightly (a removal, a
// value someone else changed since): the question on standard error, the
// answer from a terminal on standard input; --yes answers for the user.
#pragma once

enum ConfirmAnswer { ConfirmYes, ConfirmNo, ConfirmNoTerminal };

// yes: --yes was given. Without a terminal to ask, ConfirmNoTerminal: the
// caller says to give --yes.
ConfirmAnswer Confirm(const char* question, bool yes);
