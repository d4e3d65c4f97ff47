// Replaced as the library gains its modules.
