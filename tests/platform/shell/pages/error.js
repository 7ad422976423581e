// Nothing here reports: the self-test's error reporter must turn the throw below into the
// run's report, naming this file and line 5.
setTimeout(() => {
  const boom = () => {
    throw new Error('boom from the page');
  };
  boom();
}, 50);
