// Keeps corvanta_common a valid library while it has no sources.
