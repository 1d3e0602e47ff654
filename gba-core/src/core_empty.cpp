// Keeps gba-core a valid library while it has no modules.
