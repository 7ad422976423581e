// Nothing runs here: the test drives this window from outside.
