#pragma once

// Whether standard error is an interactive terminal (a person is watching).
bool stderr_is_terminal();

// Whether standard output is an interactive terminal, where a binary stream
// would only garble the screen.
bool stdout_is_terminal();
