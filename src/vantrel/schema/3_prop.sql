-- API 调用属性表：记录的属性键值对
CREATE TABLE IF NOT EXISTS `api_call_prop` (
  `rec_id`   CHAR(55)     NOT NULL COMMENT '主表记录 ID',
  `prop_key` VARCHAR(64)  NOT NULL COMMENT '属性名，例如 role',
  `prop_val` VARCHAR(256) NOT NULL COMMENT '属性值，例如 admin',

  -- 索引与外键
  PRIMARY KEY (`rec_id`, `prop_key`),
  FOREIGN KEY (`rec_id`) REFERENCES `api_call_record` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='API 调用属性表'
