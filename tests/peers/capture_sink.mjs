// The analytics capture endpoint: records every POST /capture/ and answers
// 200 until the test scripts another status, a delay or a 429.
import { serve } from './scripted_http.mjs';

serve({ 'POST /capture/': { status: 200, json: { status: 1 } } });
