// The list's total as the pager shows it. An exact total is written in full; a lower
// bound (the service stopped counting at its time budget) gets a trailing "+".
export function totalText(total: number, estimated: boolean, locale: string): string {
  const n = Math.max(0, Math.floor(total)).toLocaleString(locale)
  return estimated ? `${n}+` : n
}

// The total handed to the pager. A lower bound may end on the page being shown while
// more rows follow: when that page is full, one row more keeps "next" open.
export function pagerTotal(total: number, estimated: boolean, pageNo: number, pageSize: number, rows: number): number {
  if (!estimated || rows < pageSize) return total
  return Math.max(total, pageNo * pageSize + 1)
}
