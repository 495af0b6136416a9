// Labels in Chinese and English. Until the user chooses, the browser's first language
// decides (Chinese for zh*, English otherwise); the choice is then kept per browser.
import { computed, ref } from 'vue'

export type Lang = 'zh' | 'en'

const zh = {
  title: 'API 调用日志',
  login: '登录',
  loginTitle: '登录 vantreld',
  loginSubmit: '登录',
  loginTrusted: '从安全网络获取令牌',
  sessionExpired: '访问令牌已失效（401），请重新登录。',
  noLoginMethods: '登录服务没有提供登录方式。',
  logs: '日志列表',
  filters: '搜索条件',
  noFilters: '没有搜索条件',
  addFilter: '添加条件',
  kind: '条件类型',
  kindSvc: '服务',
  kindApi: '路径',
  kindIdx: '索引',
  kindTime: '时间范围',
  kindTrace: '追踪',
  service: '服务名称',
  path: 'API路径',
  indexKey: '索引键',
  indexVal: '索引值',
  start: '开始时间',
  end: '结束时间',
  traceId: '追踪ID或日志ID',
  add: '添加',
  cancel: '取消',
  save: '保存',
  notInForce: '追踪模式下不生效',
  columns: '表头配置',
  columnsChosen: '已选',
  columnsRest: '可选',
  columnsOrder: '显示顺序',
  moveUp: '上移',
  moveDown: '下移',
  follow: '追踪',
  followTrace: '追踪此调用链',
  actions: '操作',
  detail: '日志详情',
  copy: '复制',
  copied: '已复制',
  copyId: '复制ID',
  copyTrace: '复制追踪ID',
  trace: '调用链',
  spans: '跨度',
  timeline: '时间线',
  stopFollowing: '退出追踪',
  backToList: '返回列表',
  totalTime: '总耗时',
  moreSpans: '调用链过长，仅显示前 {n} 个跨度。',
  language: 'English',
  themeDark: '深色',
  themeLight: '浅色',
  total: '共 {n} 条',
  refresh: '刷新',
  empty: '没有数据',
  failed: '请求失败',
  props: '附加属性',
  key: '键',
  value: '值',
  expandAll: '展开全部',
  collapseAll: '折叠全部',
  renderTime: '渲染',
  minSpent: '最短耗时',
  maxSpent: '最长耗时',
  durationHint: '如 250ms',
  failedOnly: '仅失败',
  failedCall: '失败',
  sortBy: '排序',
  sortTime: '最新优先',
  sortSpent: '最慢优先',
  latency: '耗时分布',
  pointsTruncated: '仅显示最新的 {n} 个调用',
  pointsOk: '成功',
  routes: '路由概览',
  window: '时间范围',
  last15m: '最近15分钟',
  last1h: '最近1小时',
  last6h: '最近6小时',
  last24h: '最近24小时',
  last7d: '最近7天',
  allServices: '全部服务',
  route: '路由',
  calls: '调用数',
  failedShare: '失败率',
  callsPerMin: '每分钟调用数',
  routesTruncated: '路由过多，仅显示前 {n} 个。',
  chooseRoute: '点击一行查看该路由随时间的变化。',
  copyCurl: '复制为 curl',
  curlNote: '未记录请求头和 Cookie，命令中不含它们；主机名以服务名代替。',
}

type Dict = typeof zh

const en: Dict = {
  title: 'API call log',
  login: 'Log in',
  loginTitle: 'Log in to vantreld',
  loginSubmit: 'Log in',
  loginTrusted: 'Get a token from a trusted network',
  sessionExpired: 'Your access token is no longer valid (401). Please log in again.',
  noLoginMethods: 'The login service offers no login method.',
  logs: 'Logs',
  filters: 'Filters',
  noFilters: 'No filters',
  addFilter: 'Add filter',
  kind: 'Kind',
  kindSvc: 'Service',
  kindApi: 'Path',
  kindIdx: 'Index',
  kindTime: 'Time window',
  kindTrace: 'Trace',
  service: 'Service',
  path: 'API path',
  indexKey: 'Index key',
  indexVal: 'Index value',
  start: 'Start',
  end: 'End',
  traceId: 'Trace id or record id',
  add: 'Add',
  cancel: 'Cancel',
  save: 'Save',
  notInForce: 'Not in force while a trace is followed',
  columns: 'Columns',
  columnsChosen: 'Shown',
  columnsRest: 'Available',
  columnsOrder: 'Order',
  moveUp: 'Up',
  moveDown: 'Down',
  follow: 'Trace',
  followTrace: 'Follow this trace',
  actions: 'Actions',
  detail: 'Record detail',
  copy: 'Copy',
  copied: 'Copied',
  copyId: 'Copy id',
  copyTrace: 'Copy trace id',
  trace: 'Trace',
  spans: 'Spans',
  timeline: 'Timeline',
  stopFollowing: 'Stop following',
  backToList: 'Back to list',
  totalTime: 'Total time',
  moreSpans: 'The trace is long; only the first {n} spans are shown.',
  language: '中文',
  themeDark: 'Dark',
  themeLight: 'Light',
  total: '{n} records',
  refresh: 'Refresh',
  empty: 'No data',
  failed: 'Request failed',
  props: 'Properties',
  key: 'Key',
  value: 'Value',
  expandAll: 'Expand all',
  collapseAll: 'Collapse all',
  renderTime: 'rendered',
  minSpent: 'Min duration',
  maxSpent: 'Max duration',
  durationHint: 'e.g. 250ms',
  failedOnly: 'Failed only',
  failedCall: 'Failed',
  sortBy: 'Sort',
  sortTime: 'Newest first',
  sortSpent: 'Slowest first',
  latency: 'Latency',
  pointsTruncated: 'Only the newest {n} calls are shown',
  pointsOk: 'Succeeded',
  routes: 'Routes',
  window: 'Time window',
  last15m: 'Last 15 minutes',
  last1h: 'Last hour',
  last6h: 'Last 6 hours',
  last24h: 'Last 24 hours',
  last7d: 'Last 7 days',
  allServices: 'All services',
  route: 'Route',
  calls: 'Calls',
  failedShare: 'Failed',
  callsPerMin: 'Calls per minute',
  routesTruncated: 'Too many routes; only the first {n} are shown.',
  chooseRoute: 'Click a row to see that route over time.',
  copyCurl: 'Copy as curl',
  curlNote: 'Headers and cookies are not recorded, so the command has none; the host is the service name.',
}

// The service labels its columns and detail fields in Chinese; in English they are
// shown translated where the label is one of the service's own.
const serviceLabels: Record<string, string> = {
  请求时间: 'Start time',
  服务名称: 'Service',
  追踪ID: 'Trace id',
  跨度ID: 'Span id',
  前一跨度: 'Parent span',
  有效参数: 'Arguments',
  返回结果: 'Reply',
  耗时: 'Duration',
  客户端地址: 'Client address',
  路由规则: 'Route',
  请求方法: 'Method',
  请求路径: 'Path',
  请求参数: 'Arguments',
  附加属性: 'Properties',
  请求耗时: 'Duration',
  客户端UA: 'User agent',
  客户地址: 'Client address',
  记录时间: 'Logged at',
  服务环境: 'Environment',
}

const kLangKey = 'vantreld.lang'

// The language of the browser's first preference.
export function browserLang(languages: readonly string[]): Lang {
  return (languages[0] ?? '').toLowerCase().startsWith('zh') ? 'zh' : 'en'
}

function initialLang(): Lang {
  try {
    const kept = localStorage.getItem(kLangKey)
    if (kept === 'en' || kept === 'zh') return kept
  } catch {
    // No storage: the browser's preference.
  }
  if (typeof navigator === 'undefined') return 'zh'
  return browserLang(navigator.languages?.length ? navigator.languages : [navigator.language ?? ''])
}

export const lang = ref<Lang>(initialLang())

// Marks the document with the language shown.
export function applyLang() {
  document.documentElement.lang = lang.value === 'zh' ? 'zh-CN' : 'en'
}

// The user's choice, kept for later visits.
export function setLang(l: Lang) {
  lang.value = l
  try {
    localStorage.setItem(kLangKey, l)
  } catch {
    // Private windows may refuse storage; the choice then lasts for the page.
  }
  applyLang()
}

const dict = computed<Dict>(() => (lang.value === 'en' ? en : zh))

export function t(key: keyof Dict, vars?: Record<string, string | number>): string {
  let s = dict.value[key]
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.replace(`{${k}}`, String(v))
  return s
}

// A label that the service sent, in the chosen language.
export function serviceLabel(label: string): string {
  return lang.value === 'en' ? serviceLabels[label] ?? label : label
}
