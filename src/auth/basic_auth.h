// The basicAuthMiddleware stage: Basic credentials checked against the credential cache, then the
// table `users` with bcrypt (checkPasswordHash) on a separate thread pool.
#pragma once

#include "auth/users.h"
#include "http/context.h"

namespace boost::asio {
class thread_pool;
}

namespace auth {

class AuthCache;

// The stage: Authorization header -> Basic credentials -> cache or table + bcrypt. bcrypt runs on
// bcryptPool, never on the I/O thread. Failures: 401, WWW-Authenticate, HandleError.
http::Stage basicAuthMiddleware(const Users& users, AuthCache& authCache, boost::asio::thread_pool& bcryptPool);

}  // namespace auth
