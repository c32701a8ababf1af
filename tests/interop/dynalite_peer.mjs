// Starts dynalite (in memory) on 127.0.0.1 with a port the system picks and prints
// "dynalite listening on <port>". Its own command line reads port 0 as its default 4567.
import dynalite from 'dynalite';

const server = dynalite({ createTableMs: 0, deleteTableMs: 0, updateTableMs: 0 });
server.listen(0, '127.0.0.1', () => {
  console.log(`dynalite listening on ${server.address().port}`);
});
