-- API 调用记录主表：每次 API 调用一行，以 traceparent 为主键
CREATE TABLE IF NOT EXISTS `api_call_record` (
  -- 核心标识
  `id`          CHAR(55)     NOT NULL                 COMMENT 'traceparent 字符串（W3C 标准）',
  `prev`        VARCHAR(16)  NOT NULL DEFAULT ''      COMMENT '上一个 span 的 ID',

  -- 环境与服务
  `environ`     VARCHAR(32)  NOT NULL DEFAULT 'stable' COMMENT '环境标签：stable/beta/alpha',
  `svcname`     VARCHAR(128) NOT NULL                 COMMENT '服务名称，例如 user-service',
  `svcaddr`     VARCHAR(64)  NOT NULL                 COMMENT '服务 IP 地址',

  -- API 特征
  `api_route`   VARCHAR(255) NOT NULL                 COMMENT 'API 路由，例如 /users/:id',
  `api_path`    VARCHAR(255) NOT NULL                 COMMENT '具体 API 路径，例如 /users/123',
  `http_method` VARCHAR(16)  NOT NULL                 COMMENT 'HTTP 方法（大写）：GET/POST 等',

  -- 调用方
  `cli_addr`    VARCHAR(64)  NOT NULL                 COMMENT '客户端地址 HOST:PORT',
  `user_agent`  VARCHAR(255) NOT NULL                 COMMENT '用户代理（浏览器信息）',

  -- 请求与响应
  `args`        TEXT         NOT NULL                 COMMENT '请求参数（JSON 文本）',
  `reply`       TEXT         NOT NULL                 COMMENT '响应数据（JSON 文本）',

  -- 时间
  `start_nano`  BIGINT       NOT NULL                 COMMENT '请求开始时间（纳秒时间戳）',
  `spent_nano`  BIGINT       NOT NULL                 COMMENT '请求耗时（纳秒）',
  `logged_nano` BIGINT       NOT NULL                 COMMENT '记录写入时间（纳秒时间戳）',

  -- 索引
  PRIMARY KEY (`id`),
  KEY `idx_start` (`start_nano` DESC),
  KEY `idx_svc` (`svcname`, `start_nano` DESC),
  KEY `idx_api` (`svcname`, `api_path`, `start_nano` DESC)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='API 调用记录表'
