// An authorization server's token endpoint: POST /token answers what the
// test scripted (a token until then), and every request is kept with its
// headers and body (see scripted_http.mjs for the control calls).
import { serve } from './scripted_http.mjs';

serve({ 'POST /token': { status: 200, json: { access_token: 'fresh', token_type: 'Bearer' } } });
