-- API 调用索引表：记录的索引键值对，用于按索引筛选记录
CREATE TABLE IF NOT EXISTS `api_call_index` (
  `rec_id`  CHAR(55)     NOT NULL COMMENT '主表记录 ID',
  `idx_key` VARCHAR(64)  NOT NULL COMMENT '索引类型，例如 net、user',
  `idx_val` VARCHAR(256) NOT NULL COMMENT '索引值，例如 B:10021',

  -- 索引与外键
  PRIMARY KEY (`idx_key`, `rec_id`),
  KEY `idx_kv` (`idx_key`, `idx_val`, `rec_id`),
  FOREIGN KEY (`rec_id`) REFERENCES `api_call_record` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='API 调用索引表'
