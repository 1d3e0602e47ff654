// Keeps corvanta_app a valid library while a subsystem folder is empty.
