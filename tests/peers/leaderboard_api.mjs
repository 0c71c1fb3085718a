// A stand-in for the leaderboard's web API (see scripted_http.mjs for its
// control routes): by default it answers a board of one player, a join as
// the forge's test account, and takes uploads and leaves.
import { serve } from './scripted_http.mjs';

const account = { id: 'u-1', name: 'ada', picture: '', joined_at: 1700000000000 };
serve({
  'GET /api/v0/leaderboard': {
    json: {
      since: 1700000000000,
      until: 1700086400000,
      slot: 3600000,
      players: [{ ...account, slots: [{ start: 1700003600000, input: 1200, output: 300, cache_read: 0, cache_write: 0, cost: 0.5, messages: 2 }] }],
    },
  },
  'POST /api/v0/join': { json: account },
  'PUT /api/v0/usage': { status: 204 },
  'DELETE /api/v0/me': { status: 204 },
});
