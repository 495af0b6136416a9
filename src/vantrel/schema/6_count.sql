-- 调用计数表：按服务名与开始时间所在的分钟计数，随写入与清理在同一事务中更新
CREATE TABLE IF NOT EXISTS `api_call_count` (
  `svcname` VARCHAR(128) NOT NULL COMMENT '服务名称',
  `minute`  BIGINT       NOT NULL COMMENT 'start_nano 所在的分钟（start_nano 向下整除 60 秒）',
  `cnt`     BIGINT       NOT NULL COMMENT '该服务在该分钟内开始的调用记录数',

  -- 索引
  PRIMARY KEY (`svcname`, `minute`),
  KEY `idx_minute` (`minute`, `cnt`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='API 调用计数表（按服务名与分钟）'
