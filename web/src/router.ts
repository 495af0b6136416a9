// History-mode routes. The service answers an unknown path by redirecting it to the
// same path with a trailing "/" and then serving index.html, so every route must
// also match with that slash (strict: false, the default).
import { createRouter, createWebHistory, type RouteLocationNormalized } from 'vue-router'
import { beginSession, getToken, issueToken, setToken, setUnauthorizedHandler, ApiError } from './api'

export const router = createRouter({
  history: createWebHistory('/'),
  strict: false,
  routes: [
    { path: '/', redirect: '/logs' },
    { path: '/login', name: 'login', component: () => import('./views/LoginView.vue') },
    { path: '/logs', name: 'logs', component: () => import('./views/LogsView.vue') },
    { path: '/logs/:id', name: 'log', component: () => import('./views/LogsView.vue') },
    { path: '/trace/:trace', name: 'trace', component: () => import('./views/TraceView.vue') },
    { path: '/routes', name: 'routes', component: () => import('./views/RoutesView.vue') },
    { path: '/:rest(.*)*', redirect: '/logs' },
  ],
})

// Tries the token issue for trusted networks; true when a token was obtained.
async function tokenFromTrustedNetwork(): Promise<boolean> {
  try {
    const data = await issueToken()
    if (data?.token) {
      await beginSession(data.token)
      return true
    }
  } catch (e) {
    if (!(e instanceof ApiError) || e.code !== 401) console.warn('token issue failed', e)
  }
  return false
}

router.beforeEach(async (to: RouteLocationNormalized) => {
  // A link may carry a token (?t=...): keep it for this tab and drop it from the address.
  if (typeof to.query.t === 'string' && to.query.t) {
    setToken(to.query.t)
    const query = { ...to.query }
    delete query.t
    return { path: to.path, query, hash: to.hash, replace: true }
  }
  if (to.name === 'login' || getToken()) return true
  if (await tokenFromTrustedNetwork()) return true
  return { name: 'login', query: { redirect: to.fullPath } }
})

setUnauthorizedHandler(() => {
  setToken('')
  const current = router.currentRoute.value
  if (current.name === 'login') return
  router.replace({ name: 'login', query: { expired: '1', redirect: current.fullPath } })
})
