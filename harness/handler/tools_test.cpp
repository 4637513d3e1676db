// Route tests of the agent API.
