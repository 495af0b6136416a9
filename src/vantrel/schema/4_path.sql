-- API 路径汇总表：按服务名分组的 API 路径，供筛选建议使用
CREATE TABLE IF NOT EXISTS `api_path_summary` (
  `svcname`        VARCHAR(128) NOT NULL COMMENT '服务名称',
  `api_path`       VARCHAR(255) NOT NULL COMMENT 'API 路径',
  `last_seen_nano` BIGINT       NOT NULL COMMENT '最后出现的时间戳，等于主表的 logged_nano',

  -- 索引
  PRIMARY KEY (`svcname`, `api_path`),
  KEY `idx_last_seen` (`last_seen_nano` DESC)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='API 路径汇总表（按服务名分组）'
