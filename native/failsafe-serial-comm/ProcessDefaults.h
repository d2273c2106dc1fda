#pragma once

// What a program may inherit at boot and must not keep: init systems and
// shells can start it with SIGCHLD ignored (then no child's status can be
// waited for) or without a console (descriptors 0 to 2 closed, so the next
// files opened would take their numbers). Called first thing in main.
void restoreProcessDefaults();
