// The program's windows taken off the screen as it ends, whatever may hold its end.
#pragma once

#include <SDL.h>

// Shuts down the program's connections to the X server: the one of window (when given and on
// X11), and every socket of the process connected to a local X server's socket
// (/tmp/.X11-unix/X<n>, by name or abstract). The server then destroys the program's windows at
// once and forgets it as a client.
//
// Called just before the program ends through a window (Close, Escape): a thread that the kernel
// holds in a read it does not break (a file on a FUSE or network mount whose server stopped
// answering) keeps the ended process, and every file it has open, until the read returns, and
// the connection with them; so does a copy of the process made by fork (a trial layout's) held
// so. A shutdown acts on the connection itself, whoever else holds it, and leaves the libraries
// as they are: nothing may use the display afterwards.
void shut_display_connections(SDL_Window* window);
