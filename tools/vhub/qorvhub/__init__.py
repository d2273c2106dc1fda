"""The virtual hub: the hub's programs on a real ARM kernel under qemu-system-arm."""
