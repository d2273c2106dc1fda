"""qor-hub: the rehearsal of sticks and packages on the simulated hub and the virtual hub."""
