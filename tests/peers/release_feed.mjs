// The driver's release feed: the install script with its signature, the
// releases API pages and the Atom feed, each answered as the test scripts
// it (see scripted_http.mjs).
import { serve } from './scripted_http.mjs';

serve();
