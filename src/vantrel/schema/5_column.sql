-- 键名汇总表：记录中出现过的索引名与属性名，供列选择使用
CREATE TABLE IF NOT EXISTS `column_summary` (
  `keyname`        VARCHAR(64) NOT NULL COMMENT '键名',
  `idxtype`        TINYINT     NOT NULL COMMENT '0 = 属性（非索引），1 = 索引',
  `last_seen_nano` BIGINT      NOT NULL COMMENT '最后出现的时间戳，等于主表的 logged_nano',

  -- 索引
  PRIMARY KEY (`keyname`),
  KEY `idx_last_seen` (`last_seen_nano` DESC)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='索引名与属性名汇总表'
