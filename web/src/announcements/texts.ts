// Chinese source texts of the announcements bell and list (lookup keys of the
// English table and of the server's overrides).
export const BELL_TEXT = {
  bell: '公告',
  unreadCount: '{0} 条未读公告',
  listLabel: '公告列表',
  markAllRead: '全部标为已读',
  empty: '暂无公告',
  important: '重要',
  gotIt: '知道了',
} as const;
