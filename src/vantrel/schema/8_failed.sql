-- 失败调用表：按失败规则判定为失败的调用记录，每条一行，随记录写入，随记录删除（外键级联）
CREATE TABLE IF NOT EXISTS `api_call_failed` (
  `rec_id`     CHAR(55) NOT NULL COMMENT '主表记录 ID',
  `start_nano` BIGINT   NOT NULL COMMENT '请求开始时间（纳秒时间戳），同主表的 start_nano',

  -- 索引与外键
  PRIMARY KEY (`rec_id`),
  KEY `idx_start` (`start_nano` DESC),
  FOREIGN KEY (`rec_id`) REFERENCES `api_call_record` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='失败的 API 调用表'
